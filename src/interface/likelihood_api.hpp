#pragma once

#include <R_ext/Rdynload.h>

namespace tervalen {
namespace interface {

// Registers the package's C-callables. The "likelihood_api" table is added
// once the likelihood engine exists; until then nothing is registered.
void tervalen_register_ccallables(DllInfo* dll);

}  // namespace interface
}  // namespace tervalen
