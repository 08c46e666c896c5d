/*
 * Keeps the table behind every handle check: each live object's address mapped to its type, added
 * when a handle adopts an object and removed when one deletes it, and looked up before an
 * argument's external-pointer address is handed back as an object.
 */
#include "interface/handles.hpp"

#include <unordered_map>

namespace tervalen {
namespace interface {

namespace {

// Only touched on R's thread.
std::unordered_map<const void*, std::type_index>& live_objects() {
  static std::unordered_map<const void*, std::type_index> objects;
  return objects;
}

}  // namespace

void register_handle_object(const void* object, std::type_index type) {
  // A freed address reused by a new object replaces the stale entry instead of keeping the old
  // type.
  live_objects().insert_or_assign(object, type);
}

void unregister_handle_object(const void* object) { live_objects().erase(object); }

bool is_handle_object(const void* object, std::type_index type) {
  auto found = live_objects().find(object);
  return found != live_objects().end() && found->second == type;
}

void* external_pointer_address(SEXP handle, std::type_index type) {
  if (TYPEOF(handle) != EXTPTRSXP) {
    throw Rcpp::not_compatible("Expecting an external pointer: [type=%s].",
                               Rf_type2char(TYPEOF(handle)));
  }
  void* address = R_ExternalPtrAddr(handle);
  if (address != nullptr && !is_handle_object(address, type)) {
    throw Rcpp::exception("external pointer is not valid", false);
  }
  return address;
}

}  // namespace interface
}  // namespace tervalen
