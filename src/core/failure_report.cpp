/*
 * Describes an exception of any type by its readable type name, its message and a call trace.
 * failure_text rethrows the exception to learn its type, and failure_report adds the stack of the
 * calling thread.
 */
#include "core/failure_report.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <typeinfo>

namespace lumorel {

namespace {

std::string demangle(const char* name) {
    int status = 0;
    // The demangler allocates its result with malloc, so the pointer frees it with std::free.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && out ? out.get() : name;
}

std::string call_trace() {
    void* frames[64];
    int n = backtrace(frames, 64);
    std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, n), std::free);
    std::ostringstream out;
    // Skips the frames of this function and its caller when neither is inlined; frame 2 is printed
    // as #0.
    for (int i = 2; i < n && symbols; ++i) out << "  #" << (i - 2) << " " << symbols.get()[i] << "\n";
    return out.str();
}

}  // namespace

std::string failure_text(std::exception_ptr e) {
    std::string kind = "unknown exception";
    std::string message;
    if (e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            kind = demangle(typeid(ex).name());
            message = ex.what();
        } catch (...) {
            if (auto* t = abi::__cxa_current_exception_type()) kind = demangle(t->name());
        }
    }
    return message.empty() ? kind : kind + ": " + message;
}

std::string failure_report(std::exception_ptr e) {
    return failure_text(e) + "\nCall trace (most recent call first):\n" + call_trace();
}

}  // namespace lumorel
