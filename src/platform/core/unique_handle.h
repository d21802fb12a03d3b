// Owners for Win32 handles: one move-only template, with traits that say
// what "empty" is and how a handle is closed.
#pragma once

#include <utility>

#include "platform/core/win.h"

#include <winhttp.h>

#include <bcrypt.h>

#include <wincrypt.h>

namespace stelvik::platform {

template <class Traits>
class UniqueHandle {
 public:
  using Type = typename Traits::Type;

  UniqueHandle() = default;
  explicit UniqueHandle(Type h) : h_(h) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o)
      reset(o.release());
    return *this;
  }
  ~UniqueHandle() { reset(); }

  Type get() const { return h_; }
  explicit operator bool() const { return Traits::IsValid(h_); }

  // For out-parameters: closes what is held and hands out the slot.
  Type* put() {
    reset();
    return &h_;
  }

  Type release() { return std::exchange(h_, Traits::Empty()); }

  // Closes the handle; the caller's GetLastError survives the close.
  void reset(Type h = Traits::Empty()) {
    if (Traits::IsValid(h_)) {
      const DWORD saved = GetLastError();
      Traits::Close(h_);
      SetLastError(saved);
    }
    h_ = h;
  }

 private:
  Type h_ = Traits::Empty();
};

// Files, pipes and the like: both null and INVALID_HANDLE_VALUE mean none.
struct FileHandleTraits {
  using Type = HANDLE;
  static Type Empty() { return INVALID_HANDLE_VALUE; }
  static bool IsValid(Type h) {
    return h != nullptr && h != INVALID_HANDLE_VALUE;
  }
  static void Close(Type h) { CloseHandle(h); }
};
using UniqueFile = UniqueHandle<FileHandleTraits>;

// Processes, threads and events: only null means none.
struct KernelHandleTraits {
  using Type = HANDLE;
  static Type Empty() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { CloseHandle(h); }
};
using UniqueKernelHandle = UniqueHandle<KernelHandleTraits>;

struct FindHandleTraits {
  using Type = HANDLE;
  static Type Empty() { return INVALID_HANDLE_VALUE; }
  static bool IsValid(Type h) { return h != INVALID_HANDLE_VALUE; }
  static void Close(Type h) { FindClose(h); }
};
using UniqueFind = UniqueHandle<FindHandleTraits>;

struct RegKeyTraits {
  using Type = HKEY;
  static Type Empty() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { RegCloseKey(h); }
};
using UniqueRegKey = UniqueHandle<RegKeyTraits>;

// Memory the system hands out with GlobalAlloc (WinHTTP's proxy strings).
struct GlobalMemoryTraits {
  using Type = void*;
  static Type Empty() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { GlobalFree(h); }
};
using UniqueGlobalMemory = UniqueHandle<GlobalMemoryTraits>;

// Memory the system hands out with LocalAlloc (security descriptors).
struct LocalMemoryTraits {
  using Type = void*;
  static Type Empty() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { LocalFree(h); }
};
using UniqueLocalMemory = UniqueHandle<LocalMemoryTraits>;

// Service manager and service handles: only null means none.
struct ServiceHandleTraits {
  using Type = SC_HANDLE;
  static Type Empty() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { CloseServiceHandle(h); }
};
using UniqueServiceHandle = UniqueHandle<ServiceHandleTraits>;

// WinHTTP sessions, connections and requests: only null means none.
struct InternetHandleTraits {
  using Type = HINTERNET;
  static Type Empty() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { WinHttpCloseHandle(h); }
};
using UniqueInternet = UniqueHandle<InternetHandleTraits>;

// BCrypt algorithm providers, keys and hashes: only null means none.
struct BcryptAlgTraits {
  using Type = BCRYPT_ALG_HANDLE;
  static Type Empty() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { BCryptCloseAlgorithmProvider(h, 0); }
};
using UniqueBcryptAlg = UniqueHandle<BcryptAlgTraits>;

struct BcryptKeyTraits {
  using Type = BCRYPT_KEY_HANDLE;
  static Type Empty() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { BCryptDestroyKey(h); }
};
using UniqueBcryptKey = UniqueHandle<BcryptKeyTraits>;

struct BcryptHashTraits {
  using Type = BCRYPT_HASH_HANDLE;
  static Type Empty() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { BCryptDestroyHash(h); }
};
using UniqueBcryptHash = UniqueHandle<BcryptHashTraits>;

// Event Log source handles (RegisterEventSourceW): only null means none.
struct EventSourceTraits {
  using Type = HANDLE;
  static Type Empty() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { DeregisterEventSource(h); }
};
using UniqueEventSource = UniqueHandle<EventSourceTraits>;

// Modules loaded by LoadLibraryExW: only null means none.
struct ModuleTraits {
  using Type = HMODULE;
  static Type Empty() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { FreeLibrary(h); }
};
using UniqueModule = UniqueHandle<ModuleTraits>;

// Certificates, chains, stores and signed messages of crypt32.
struct CertContextTraits {
  using Type = PCCERT_CONTEXT;
  static Type Empty() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { CertFreeCertificateContext(h); }
};
using UniqueCertContext = UniqueHandle<CertContextTraits>;

struct CertChainTraits {
  using Type = PCCERT_CHAIN_CONTEXT;
  static Type Empty() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { CertFreeCertificateChain(h); }
};
using UniqueCertChain = UniqueHandle<CertChainTraits>;

struct CertStoreTraits {
  using Type = HCERTSTORE;
  static Type Empty() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { CertCloseStore(h, 0); }
};
using UniqueCertStore = UniqueHandle<CertStoreTraits>;

struct CryptMsgTraits {
  using Type = HCRYPTMSG;
  static Type Empty() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Close(Type h) { CryptMsgClose(h); }
};
using UniqueCryptMsg = UniqueHandle<CryptMsgTraits>;

}  // namespace stelvik::platform
