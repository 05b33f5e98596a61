// Shared libraries that only some actions need, opened when one of them first
// needs it: a run pays only for the libraries its own action uses.
#pragma once

#include <mutex>
#include <string>

#include "platform/result.h"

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
// thread, or Load's failure when it could not be.
template <typename Api, Result<> (*Load)(Api*)>
Result<const Api*> loadOnce() {
    static Api api{};
    static Result<> loaded;
    static std::once_flag once;
    std::call_once(once, [] { loaded = Load(&api); });
    if (!loaded.ok()) {
        return fail(loaded.error());
    }
    return &api;
}

}  // namespace brenvik
