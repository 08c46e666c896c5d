#pragma once

#include <R_ext/Rdynload.h>

namespace tervalen {
namespace interface {

// Registers the package's C-callables: the "likelihood_api" table.
void tervalen_register_ccallables(DllInfo* dll);

}  // namespace interface
}  // namespace tervalen
