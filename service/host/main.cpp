// Entry of the service program.
#include "platform/Facilities.h"
#include "service/host/OstrelCloudZarvService.h"
#include "service/host/ServiceEntry.h"

#include <iostream>
#include <memory>
#include <string>

int main(int argc, char** argv)
{
    zarv::platform::PrepareServiceProcess(); // first: no thread may exist before the stop signals are blocked
    const zarv::platform::Facilities facilities = zarv::platform::MakeMachineFacilities();
    const ServiceFactory factory = [&facilities](const std::wstring& name, const std::wstring& display,
                                                 const std::wstring& logFolder) -> std::shared_ptr<CBaseService> {
        return std::make_shared<COstrelCloudZarvService>(name, display, logFolder, facilities);
    };
    return RunServiceProgram(argc, argv, facilities, factory, std::cout);
}
