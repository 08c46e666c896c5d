#pragma once

// External-pointer handles that keep native objects alive inside R.

#include <Rcpp.h>

namespace tervalen {
namespace interface {

// Returns the address held by an external pointer argument, after checking
// that it is one. A non-pointer fails with
// "Expecting an external pointer: [type=%s].".
void* external_pointer_address(SEXP handle);

// Like external_pointer_address, but a null address (for example a handle
// restored from a saved session) fails with "external pointer is not valid".
void* checked_external_pointer_address(SEXP handle);

// Registers a finalizer that clears the handle, then deletes the T it held.
template <class T>
void register_deleting_finalizer(SEXP handle);

template <class T>
void delete_handle_object(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP) return;
  T* object = static_cast<T*>(R_ExternalPtrAddr(handle));
  if (object == nullptr) return;
  R_ClearExternalPtr(handle);
  delete object;
}

template <class T>
void register_deleting_finalizer(SEXP handle) {
  R_RegisterCFinalizerEx(handle, &delete_handle_object<T>, FALSE);
}

}  // namespace interface
}  // namespace tervalen
