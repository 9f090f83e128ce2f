// The text of a failure report: its kind, message and call trace.
#pragma once

#include <exception>
#include <string>

namespace lumorel {

// The kind and message of the exception in `e` (the one being handled when null), any type.
std::string failure_text(std::exception_ptr e = std::current_exception());

// Report for the exception in `e` (the one being handled when null), with the trace of the catch site.
std::string failure_report(std::exception_ptr e = std::current_exception());

}  // namespace lumorel
