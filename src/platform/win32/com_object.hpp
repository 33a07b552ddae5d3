// The COM objects this program implements itself (the webview's event handlers and its
// environment options): reference counting, QueryInterface over the interfaces an object
// implements, and handlers made from a function. MinGW has no WRL implementation helpers, so
// this is the small part of them the program needs.
#pragma once

#include <atomic>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include <wrl/client.h>

#include "windows_api.hpp"

// unknwn.h needs the declarations of windows.h.
#include <unknwn.h>

namespace varn::win32 {

template <class T>
using com_ptr = Microsoft::WRL::ComPtr<T>;

// An object implementing the given interfaces, freed when its last reference is released. Every
// interface must derive from IUnknown alone (as the webview's interfaces do).
template <class First, class... Rest>
class com_object : public First, public Rest... {
public:
    com_object(const com_object&) = delete;
    com_object& operator=(const com_object&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) noexcept override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (iid == __uuidof(IUnknown) || iid == __uuidof(First)) {
            *out = static_cast<First*>(this);
        } else {
            (void)((iid == __uuidof(Rest) ? (*out = static_cast<Rest*>(this), true) : false) || ...);
        }
        if (*out == nullptr) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() noexcept override { return ++m_references; }
    ULONG STDMETHODCALLTYPE Release() noexcept override {
        const ULONG left = --m_references;
        if (left == 0) delete this;
        return left;
    }

protected:
    com_object() = default;
    virtual ~com_object() = default;

private:
    std::atomic<ULONG> m_references{1};
};

// A new object of type T holding its first reference; empty when memory ran out.
template <class T, class... Arguments>
[[nodiscard]] com_ptr<T> make_com(Arguments&&... arguments) noexcept {
    com_ptr<T> object;
    // MinGW's ComPtr::Attach adds a reference of its own (WRL's does not), which would keep every
    // object alive for ever: the first reference is put in place directly.
    *object.GetAddressOf() = new (std::nothrow) T(std::forward<Arguments>(arguments)...);
    return object;
}

namespace detail {
template <class Method>
struct invoke_arguments;
template <class Interface, class... Arguments>
struct invoke_arguments<HRESULT (STDMETHODCALLTYPE Interface::*)(Arguments...)> {
    using type = std::tuple<Arguments...>;
};

template <class Interface, class Function, class Arguments>
class handler;
template <class Interface, class Function, class... Arguments>
class handler<Interface, Function, std::tuple<Arguments...>> final : public com_object<Interface> {
    static_assert(std::is_nothrow_invocable_r_v<HRESULT, Function&, Arguments...>, "a handler must not throw");

public:
    explicit handler(Function function) : m_function(std::move(function)) {}
    HRESULT STDMETHODCALLTYPE Invoke(Arguments... arguments) noexcept override { return m_function(arguments...); }

private:
    Function m_function;
};
}  // namespace detail

// A handler object for one of the webview's handler interfaces (anything with one Invoke method)
// that calls the function, which must not throw.
template <class Interface, class Function>
[[nodiscard]] com_ptr<Interface> make_handler(Function function) noexcept {
    using arguments = typename detail::invoke_arguments<decltype(&Interface::Invoke)>::type;
    using object = detail::handler<Interface, Function, arguments>;
    com_ptr<object> made = make_com<object>(std::move(function));
    return com_ptr<Interface>(made.Get());
}

}  // namespace varn::win32
