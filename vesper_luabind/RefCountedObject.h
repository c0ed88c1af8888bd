// Intrusive reference counting of script-visible objects.
//
// The count is a plain integer: neither atomic nor locked. Code that touches an object's
// count from more than one thread (a worker holding a RefCountedObjectPtr) must serialise
// those touches itself.
#pragma once

#include "detail/Assert.h"

#include <cstddef>
#include <type_traits>

namespace VESPERLIB {
namespace LuaBinding {

// Polymorphic base of every counted object. An object is only ever destroyed by its last
// decReferenceCount, never directly: the destructor checks that no holder is left.
template <class CounterType>
class RefCountedObjectType {
public:
    void incReferenceCount() { ++m_refCount; }

    void decReferenceCount()
    {
        VL_ASSERT(getReferenceCount() > 0);
        if (--m_refCount == 0) {
            {
                delete this;
            }
        }
    }

    int getReferenceCount() const { return static_cast<int>(m_refCount); }

protected:
    RefCountedObjectType() : m_refCount() {}
    // A copy is a new object: nobody holds it yet.
    RefCountedObjectType(const RefCountedObjectType&) : m_refCount() {}
    // Assignment copies the state of the object, never who holds it.
    RefCountedObjectType& operator=(const RefCountedObjectType&) { return *this; }

    virtual ~RefCountedObjectType() { VL_ASSERT(getReferenceCount() == 0); }

private:
    CounterType m_refCount;
};

// Holds a T* and one reference on it (when not null).
template <class T>
class RefCountedObjectPtr {
public:
    using ReferencedType = T;

    RefCountedObjectPtr() noexcept : m_object(nullptr) {}
    RefCountedObjectPtr(std::nullptr_t) noexcept : m_object(nullptr) {}

    RefCountedObjectPtr(T* object) : m_object(object) { acquire(m_object); }

    RefCountedObjectPtr(const RefCountedObjectPtr& other) : m_object(other.m_object) { acquire(m_object); }

    template <class U, class = std::enable_if_t<std::is_convertible<U*, T*>::value>>
    RefCountedObjectPtr(const RefCountedObjectPtr<U>& other) : m_object(other.get())
    {
        acquire(m_object);
    }

    RefCountedObjectPtr(RefCountedObjectPtr&& other) noexcept : m_object(other.m_object)
    {
        other.m_object = nullptr;
    }

    ~RefCountedObjectPtr() { release(m_object); }

    // Taking a new object: nothing when it is the one held; otherwise the new one is
    // counted and stored first, and only then the old one released (releasing may destroy
    // an object whose destructor reaches this very pointer).
    RefCountedObjectPtr& operator=(T* object)
    {
        if (object != m_object) {
            acquire(object);
            T* old = m_object;
            m_object = object;
            release(old);
        }
        return *this;
    }

    RefCountedObjectPtr& operator=(const RefCountedObjectPtr& other) { return operator=(other.m_object); }

    template <class U, class = std::enable_if_t<std::is_convertible<U*, T*>::value>>
    RefCountedObjectPtr& operator=(const RefCountedObjectPtr<U>& other)
    {
        return operator=(static_cast<T*>(other.get()));
    }

    RefCountedObjectPtr& operator=(RefCountedObjectPtr&& other) noexcept
    {
        if (this != &other) {
            T* old = m_object;
            m_object = other.m_object;
            other.m_object = nullptr;
            release(old);
        }
        return *this;
    }

    RefCountedObjectPtr& operator=(std::nullptr_t) { return operator=(static_cast<T*>(nullptr)); }

    T* get() const noexcept { return m_object; }
    T* operator->() const noexcept { return m_object; }
    T& operator*() const noexcept { return *m_object; }
    explicit operator bool() const noexcept { return m_object != nullptr; }

private:
    using Mutable = std::remove_const_t<T>;

    static void acquire(T* object)
    {
        if (object != nullptr) {
            {
                const_cast<Mutable*>(object)->incReferenceCount();
            }
        }
    }
    static void release(T* object)
    {
        if (object != nullptr) {
            {
                const_cast<Mutable*>(object)->decReferenceCount();
            }
        }
    }

    T* m_object;
};

template <class T, class U>
bool operator==(const RefCountedObjectPtr<T>& a, const RefCountedObjectPtr<U>& b)
{
    return a.get() == b.get();
}
template <class T, class U>
bool operator!=(const RefCountedObjectPtr<T>& a, const RefCountedObjectPtr<U>& b)
{
    return a.get() != b.get();
}
template <class T>
bool operator==(const RefCountedObjectPtr<T>& a, const T* b)
{
    return a.get() == b;
}
template <class T>
bool operator!=(const RefCountedObjectPtr<T>& a, const T* b)
{
    return a.get() != b;
}
template <class T>
bool operator==(const RefCountedObjectPtr<T>& a, std::nullptr_t)
{
    return a.get() == nullptr;
}
template <class T>
bool operator!=(const RefCountedObjectPtr<T>& a, std::nullptr_t)
{
    return a.get() != nullptr;
}

template <class T>
struct IsRefCountedObjectPtr : std::false_type {};
template <class T>
struct IsRefCountedObjectPtr<RefCountedObjectPtr<T>> : std::true_type {};

}  // namespace LuaBinding
}  // namespace VESPERLIB
