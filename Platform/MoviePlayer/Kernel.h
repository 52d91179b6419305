#pragma once
// The movie player's memory and counting base. Every object of the player, and
// every object the program derives from the player's counted bases, is allocated
// through the installed SysAlloc: the one a System was made with, or a plain
// aligned malloc while no System exists. A block is always freed through the
// allocator that was installed when it was taken, so a System must outlive the
// player objects made while it was installed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace MoviePlayer_n {

// The program's allocator for the player. Slot order: destructor, heap-engine
// start and stop, Alloc, Free, Realloc.
class SysAlloc {
 public:
  virtual ~SysAlloc() = default;
  virtual bool InitHeapEngine(const void* heapDesc) {
    (void)heapDesc;
    return true;
  }
  virtual void ShutdownHeapEngine() {}
  // `align` is a power of two; null on failure.
  virtual void* Alloc(size_t size, size_t align) = 0;
  virtual void Free(void* p, size_t size, size_t align) = 0;
  virtual void* Realloc(void* p, size_t oldSize, size_t newSize, size_t align) = 0;
};

// Installs its allocator for its lifetime (one System at a time; a second one
// while another lives is refused and leaves the first installed).
class System {
 public:
  explicit System(SysAlloc* alloc, const void* heapDesc = nullptr);
  ~System();
  System(const System&) = delete;
  System& operator=(const System&) = delete;
  bool IsInstalled() const { return m_bInstalled; }

 private:
  SysAlloc* m_pAlloc;
  bool m_bInstalled;
};

namespace Memory {
// Aligned to at least alignof(max_align_t); never null (the player cannot run on;
// an exhausted allocator ends the process with a message).
void* Alloc(size_t size, size_t align = alignof(std::max_align_t));
void Free(void* p, size_t size, size_t align = alignof(std::max_align_t));
// Blocks taken and not yet freed through the player (all allocators).
int64_t GetLiveBlockCount();
}  // namespace Memory

// Standard-library allocator over Memory, for the player's containers and texts.
template <typename T>
struct Allocator {
  using value_type = T;
  Allocator() = default;
  template <typename U>
  Allocator(const Allocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(Memory::Alloc(n * sizeof(T), alignof(T) < 16 ? 16 : alignof(T))); }
  void deallocate(T* p, size_t n) { Memory::Free(p, n * sizeof(T), alignof(T) < 16 ? 16 : alignof(T)); }
  template <typename U>
  bool operator==(const Allocator<U>&) const {
    return true;
  }
};

using String = std::basic_string<char, std::char_traits<char>, Allocator<char>>;
using StringW = std::basic_string<char16_t, std::char_traits<char16_t>, Allocator<char16_t>>;
template <typename T>
using Array = std::vector<T, Allocator<T>>;

// Class-level operator new and delete through Memory.
class NewOverrideBase {
 public:
  static void* operator new(size_t size) { return Memory::Alloc(size); }
  static void operator delete(void* p, size_t size) { Memory::Free(p, size); }
  static void* operator new(size_t, void* place) { return place; }
  static void operator delete(void*, void*) {}
};

// Intrusive count starting at 1; the last Release deletes the object.
class RefCountBase : public NewOverrideBase {
 public:
  RefCountBase() = default;
  RefCountBase(const RefCountBase&) = delete;
  RefCountBase& operator=(const RefCountBase&) = delete;
  void AddRef() { ++m_nRefCount; }
  void Release() {
    if (--m_nRefCount == 0) delete this;
  }
  int32_t GetRefCount() const { return m_nRefCount; }

 protected:
  virtual ~RefCountBase() = default;

 private:
  int32_t m_nRefCount = 1;
};

// Counted pointer to a RefCountBase. Assigning a raw pointer adopts its count.
template <typename T>
class Ptr {
 public:
  Ptr() = default;
  Ptr(T* p) : m_p(p) {}  // adopts
  Ptr(const Ptr& o) : m_p(o.m_p) {
    if (m_p) m_p->AddRef();
  }
  Ptr(Ptr&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
  ~Ptr() {
    if (m_p) m_p->Release();
  }
  Ptr& operator=(const Ptr& o) {
    if (o.m_p) o.m_p->AddRef();
    if (m_p) m_p->Release();
    m_p = o.m_p;
    return *this;
  }
  Ptr& operator=(Ptr&& o) noexcept {
    if (this != &o) {
      if (m_p) m_p->Release();
      m_p = o.m_p;
      o.m_p = nullptr;
    }
    return *this;
  }
  // Shares `p` (takes a reference of its own).
  static Ptr Share(T* p) {
    if (p) p->AddRef();
    return Ptr(p);
  }
  T* operator->() const { return m_p; }
  T& operator*() const { return *m_p; }
  T* GetPtr() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }

 private:
  T* m_p = nullptr;
};

}  // namespace MoviePlayer_n
