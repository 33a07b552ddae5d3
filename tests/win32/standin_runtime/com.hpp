// The stand-in runtime's small COM kit: a reference-counted base over one of the generated
// `defaults<I>` classes, text handed out as WebView2 hands it out (CoTaskMemAlloc), the UTF-8 and
// UTF-16 conversions, and one event's list of handlers.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <wrl/client.h>

#include "standin_defaults.h"

namespace varn::standin {

using Microsoft::WRL::ComPtr;

// One COM object whose interfaces are one chain (I and its bases), all answered by the same
// pointer. Objects start with one reference, which make_com() hands to its ComPtr.
template <class Interface>
class com_object : public defaults<Interface> {
public:
    com_object() = default;
    com_object(const com_object&) = delete;
    com_object& operator=(const com_object&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (!defaults<Interface>::answers(iid)) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        *object = static_cast<Interface*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_references; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --m_references;
        if (left == 0) delete this;
        return left;
    }

protected:
    virtual ~com_object() = default;

private:
    std::atomic<ULONG> m_references{1};
};

// MinGW's ComPtr::Attach adds a reference of its own (WRL's does not), so the new object's first
// reference is put in place directly.
template <class T, class... Arguments>
ComPtr<T> make_com(Arguments&&... arguments) {
    ComPtr<T> object;
    *object.GetAddressOf() = new T(std::forward<Arguments>(arguments)...);
    return object;
}

// Runs a method's body; an exception (only allocation can throw here) never leaves it.
template <class Body>
HRESULT guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

// Ill-formed text becomes U+FFFD: the record shows what arrived, whatever it was.
std::string narrow(std::wstring_view text);
std::wstring widen(std::string_view text);
std::wstring text_of(LPCWSTR text);  // a null pointer reads as empty text

// A copy for the caller, who frees it with CoTaskMemFree.
HRESULT hand_out(std::wstring_view text, LPWSTR* out) noexcept;

// The handlers of one event, in the order they were added. Raising calls a copy of the list, so
// a handler may remove itself (or add another) while it runs.
template <class Handler>
class event_list {
public:
    HRESULT add(Handler* handler, EventRegistrationToken* token) {
        if (handler == nullptr || token == nullptr) return E_INVALIDARG;
        token->value = m_next++;
        m_handlers.emplace_back(token->value, handler);
        return S_OK;
    }
    bool remove(EventRegistrationToken token) {
        for (auto at = m_handlers.begin(); at != m_handlers.end(); ++at) {
            if (at->first == token.value) {
                m_handlers.erase(at);
                return true;
            }
        }
        return false;
    }
    template <class... Arguments>
    std::size_t raise(Arguments... arguments) {
        const auto handlers = m_handlers;
        for (const auto& [token, handler] : handlers) handler->Invoke(arguments...);
        return handlers.size();
    }
    [[nodiscard]] std::size_t size() const noexcept { return m_handlers.size(); }
    void clear() noexcept { m_handlers.clear(); }
    // Lets go of every handler; the result is how many are still referenced by someone else.
    std::size_t release() noexcept {
        auto handlers = std::move(m_handlers);
        m_handlers.clear();
        std::size_t held = 0;
        for (auto& [token, handler] : handlers) {
            if (handler.Detach()->Release() != 0) ++held;
        }
        return held;
    }

private:
    std::vector<std::pair<std::int64_t, ComPtr<Handler>>> m_handlers;
    std::int64_t m_next = 1;
};

}  // namespace varn::standin
