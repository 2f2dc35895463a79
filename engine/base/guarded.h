#pragma once

#include <mutex>

// A mutex and its locks that clang's thread-safety analysis (-Wthread-safety) can check, and the
// annotations that say which data a mutex guards and which functions need it held. Other
// compilers see the plain types. The build that checks them: the "threads" preset.
#if defined(__clang__)
#define VELMORA_THREADS(x) __attribute__((x))
#else
#define VELMORA_THREADS(x)
#endif

// A type that is a lock, and one that holds a lock for its life (or relocks it).
#define VELMORA_CAPABILITY(name) VELMORA_THREADS(capability(name))
#define VELMORA_SCOPED_CAPABILITY VELMORA_THREADS(scoped_lockable)
// A member that may be read or written only with the mutex held.
#define VELMORA_GUARDED_BY(mutex) VELMORA_THREADS(guarded_by(mutex))
// A function that must be called with the mutex held, and one that must not.
#define VELMORA_REQUIRES(...) VELMORA_THREADS(requires_capability(__VA_ARGS__))
#define VELMORA_EXCLUDES(...) VELMORA_THREADS(locks_excluded(__VA_ARGS__))
// A function that takes or gives back the lock.
#define VELMORA_ACQUIRE(...) VELMORA_THREADS(acquire_capability(__VA_ARGS__))
#define VELMORA_RELEASE(...) VELMORA_THREADS(release_capability(__VA_ARGS__))

namespace velmora {

// std::mutex, as the analysis knows a lock.
class VELMORA_CAPABILITY("mutex") Mutex {
  public:
    void lock() VELMORA_ACQUIRE() { mutex_.lock(); }
    void unlock() VELMORA_RELEASE() { mutex_.unlock(); }

  private:
    std::mutex mutex_;
};

// Holds mutex from its making to its end, as std::scoped_lock does; may let it go and take it
// again meanwhile, as std::unique_lock does, so a std::condition_variable_any can wait with it.
class VELMORA_SCOPED_CAPABILITY Lock {
  public:
    explicit Lock(Mutex& mutex) VELMORA_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~Lock() VELMORA_RELEASE() {
        if (held_)
            mutex_.unlock();
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void lock() VELMORA_ACQUIRE() {
        mutex_.lock();
        held_ = true;
    }
    void unlock() VELMORA_RELEASE() {
        held_ = false;
        mutex_.unlock();
    }

  private:
    Mutex& mutex_;
    bool held_ = true;
};

} // namespace velmora
