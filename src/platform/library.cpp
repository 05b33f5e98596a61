/*
 * Opens a shared library and looks up its symbols, keeping the latest failure as text.
 */
#include "platform/library.h"

#include <dlfcn.h>

namespace brenvik {

Library::Library(const char* soname) : soname_(soname) {
    handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = ::dlerror();
        error_ = why != nullptr ? why : soname_ + " cannot be loaded";
    }
}

void* Library::find(const char* name) {
    // Returning before the lookup keeps dlopen's reason in error_ instead of a missing-symbol
    // message.
    if (handle_ == nullptr) {
        return nullptr;
    }
    void* symbol = ::dlsym(handle_, name);
    if (symbol == nullptr) {
        error_ = soname_ + ": missing " + name;
    }
    return symbol;
}

}  // namespace brenvik
