// COM references and the COM objects this program implements itself (the webview's event
// handlers and its environment options): a smart pointer that owns one reference, reference
// counting, QueryInterface over the interfaces an object implements, and handlers made from a
// function. MinGW has no WRL implementation helpers, and its ComPtr adds a reference in Attach and
// copies on a move, so this is the small part of both that the program needs.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "windows_api.hpp"

// unknwn.h needs the declarations of windows.h.
#include <unknwn.h>

namespace varn::win32 {

// One reference to a COM object, released when the pointer goes; a copy takes a reference of its
// own, a move passes the reference on.
template <class T>
class com_ptr {
public:
    com_ptr() noexcept = default;
    com_ptr(std::nullptr_t) noexcept {}
    // Takes a reference of its own to object.
    explicit com_ptr(T* object) noexcept : m_object(object) {
        if (m_object != nullptr) m_object->AddRef();
    }
    com_ptr(const com_ptr& other) noexcept : com_ptr(other.m_object) {}
    com_ptr(com_ptr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    ~com_ptr() { reset(); }

    com_ptr& operator=(com_ptr other) noexcept {
        std::swap(m_object, other.m_object);
        return *this;
    }
    com_ptr& operator=(T* object) noexcept { return *this = com_ptr(object); }
    com_ptr& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }

    // A pointer that owns the reference the caller had.
    [[nodiscard]] static com_ptr adopt(T* object) noexcept {
        com_ptr owner;
        owner.m_object = object;
        return owner;
    }

    void reset() noexcept {
        if (T* object = std::exchange(m_object, nullptr)) object->Release();
    }
    // For an out parameter that receives a new reference: what was held is released first.
    [[nodiscard]] T** put() noexcept {
        reset();
        return &m_object;
    }
    [[nodiscard]] T* get() const noexcept { return m_object; }
    T* operator->() const noexcept { return m_object; }
    explicit operator bool() const noexcept { return m_object != nullptr; }

    // The same object through another of its interfaces; empty when it has none.
    template <class Other>
    [[nodiscard]] com_ptr<Other> as() const noexcept {
        com_ptr<Other> other;
        if (m_object != nullptr) m_object->QueryInterface(__uuidof(Other), reinterpret_cast<void**>(other.put()));
        return other;
    }

private:
    T* m_object = nullptr;
};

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
    return com_ptr<T>::adopt(new (std::nothrow) T(std::forward<Arguments>(arguments)...));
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
    return com_ptr<Interface>::adopt(new (std::nothrow) object(std::move(function)));
}

}  // namespace varn::win32
