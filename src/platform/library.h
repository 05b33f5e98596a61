// Shared libraries that only some actions need, opened when one of them first
// needs it: a run pays only for the libraries its own action uses.
#pragma once

#include <mutex>
#include <string>

namespace brenvik {

// One library opened by its soname, its symbols bound into a table of typed
// entry points. It is never closed: the tables outlive every caller.
class Library {
  public:
    explicit Library(const char* soname);

    // Binds the symbol `name` into `slot`; false, with error() telling why,
    // when the library could not be opened or lacks the symbol.
    template <typename Function>
    bool bind(const char* name, Function* slot) {
        void* symbol = find(name);
        *slot = reinterpret_cast<Function>(symbol);
        return symbol != nullptr;
    }

    const std::string& error() const { return error_; }

  private:
    void* find(const char* name);

    std::string soname_;
    void* handle_ = nullptr;
    std::string error_;
};

// The table that `Load` fills, loaded once per process on first use from any
// thread; nullptr, with Load's reason in *error, when it could not be.
template <typename Api, bool (*Load)(Api*, std::string*)>
const Api* loadOnce(std::string* error) {
    static Api api{};
    static std::string loadError;
    static bool loaded = false;
    static std::once_flag once;
    std::call_once(once, [] { loaded = Load(&api, &loadError); });
    if (!loaded) {
        *error = loadError;
        return nullptr;
    }
    return &api;
}

}  // namespace brenvik
