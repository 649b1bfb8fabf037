#pragma once
// IUnknown for an object of ours that implements one COM interface `I`: it answers IUnknown
// and the interface ids it is given, and deletes itself with its last reference.
#include <windows.h>
#include <unknwn.h>

#include <atomic>
#include <initializer_list>
#include <vector>

namespace qel::shell::win32 {

template <class I>
class ComObject : public I {
 public:
  ComObject() = default;
  explicit ComObject(std::initializer_list<GUID> iids) : iids_(iids) {}
  virtual ~ComObject() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    bool known = IsEqualGUID(riid, IID_IUnknown) != FALSE;
    for (const GUID& g : iids_) known = known || IsEqualGUID(riid, g);
    if (!known) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<I*>(this);
    this->AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::vector<GUID> iids_;
  std::atomic<ULONG> refs_{1};
};

}  // namespace qel::shell::win32
