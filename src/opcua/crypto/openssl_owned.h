// Owning pointers to OpenSSL objects, each released with its own free function.
#pragma once

#include <memory>

namespace opcua {

template <auto Free>
struct OpensslDeleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

// Owned<X509, X509_free> cert(d2i_X509(...));
template <class T, auto Free>
using Owned = std::unique_ptr<T, OpensslDeleter<Free>>;

}  // namespace opcua
