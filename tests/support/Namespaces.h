#pragma once
// The tests use the testbed's namespace holder; these names keep them short.
#include "testbed/Namespaces.h"

namespace zarv::test {

using zarv::testbed::NamespaceHolder;
using zarv::testbed::ReadUntil;
using zarv::testbed::Reap;
using zarv::testbed::WriteAll;

} // namespace zarv::test
