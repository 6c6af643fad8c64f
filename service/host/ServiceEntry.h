#pragma once
// The service program's entry: logging, the product information block, the service object,
// and the command line. One executable runs as the service (no argument, or an unknown one),
// runs the service body in the foreground ("--standalone"), or performs one administrative
// command on its own registration ("-install", "-start", "-stop", "-remove") and exits. Only
// the first argument counts, compared case-insensitively. Runs on the main thread.
//
// The program's main is thin:
//
//   int main(int argc, char** argv)
//   {
//       zarv::platform::PrepareServiceProcess(); // first, before any thread exists
//       const auto facilities = zarv::platform::MakeMachineFacilities();
//       return RunServiceProgram(argc, argv, facilities, <factory>, std::cout);
//   }
#include "platform/Facilities.h"
#include "service/host/BaseService.h"

#include <functional>
#include <memory>
#include <ostream>
#include <string>

// The program's identity strings.
inline constexpr const wchar_t* kServiceName = L"OsnZarv";                // string 104
inline constexpr const wchar_t* kServiceDisplayName = L"Ostrel Cloud Zarv"; // string 105
inline constexpr const wchar_t* kServiceDescription =
    L"Manages roaming network connection to Ostrel Cloud."; // string 106

// Creates the one service object of the process: (service name, display name, log folder).
using ServiceFactory = std::function<std::shared_ptr<CBaseService>(
    const std::wstring& serviceName, const std::wstring& displayName, const std::wstring& logFolder)>;

// Runs the program as the command line says and returns its exit status. Console messages go
// to `out`. The facilities used: serviceManager, serviceHost, clock (and the sessions through
// the host). Logging is set up in "<product folder>/log" first and its sinks removed before
// returning.
int RunServiceProgram(int argc, const char* const* argv, const zarv::platform::Facilities& facilities,
                      const ServiceFactory& factory, std::ostream& out);
