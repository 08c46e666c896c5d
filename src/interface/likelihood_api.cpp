#include "interface/likelihood_api.hpp"

namespace tervalen {
namespace interface {

void tervalen_register_ccallables(DllInfo*) {}

}  // namespace interface
}  // namespace tervalen
