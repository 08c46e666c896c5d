#pragma once

// External-pointer handles that keep native objects alive inside R.

#include <Rcpp.h>

#include <typeindex>
#include <typeinfo>

namespace tervalen {
namespace interface {

// Addresses of the objects our handles own, with their types. An external
// pointer made by other code, or a handle of the other kind, carries an
// address that is not registered for the type asked for; only registered
// addresses are ever dereferenced.
void register_handle_object(const void* object, std::type_index type);
void unregister_handle_object(const void* object);
bool is_handle_object(const void* object, std::type_index type);

// The address held by an external pointer argument, checked before use:
// a non-pointer fails with "Expecting an external pointer: [type=%s].", an
// address that is not a live T with "external pointer is not valid". A null
// address is returned as null.
void* external_pointer_address(SEXP handle, std::type_index type);

template <class T>
T* handle_object_or_null(SEXP handle) {
  return static_cast<T*>(external_pointer_address(handle, typeid(T)));
}

// Like handle_object_or_null, but a null address (for example a handle
// restored from a saved session) also fails with "external pointer is not
// valid".
template <class T>
T* handle_object(SEXP handle) {
  T* object = handle_object_or_null<T>(handle);
  if (object == nullptr) throw Rcpp::exception("external pointer is not valid", false);
  return object;
}

template <class T>
void delete_handle_object(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP) return;
  T* object = static_cast<T*>(R_ExternalPtrAddr(handle));
  if (object == nullptr) return;
  R_ClearExternalPtr(handle);
  unregister_handle_object(object);
  delete object;
}

// Stores a new object in an empty handle; R deletes it when it collects the
// handle.
template <class T>
void adopt_handle_object(SEXP handle, T* object) {
  register_handle_object(object, typeid(T));
  R_SetExternalPtrAddr(handle, object);
  R_RegisterCFinalizerEx(handle, &delete_handle_object<T>, FALSE);
}

}  // namespace interface
}  // namespace tervalen
