// Re-stamping of a received consignment's cover record when the consignment
// is passed on to another destination instead of being delivered here.  The
// fax of a forwarded consignment is made by the fax transport
// (gateway/fax/fax_forward.cpp).
//
//     RestampCover(path, cover, numberText, write, keyBase)
//     CreateFaxFromConsignment(...)
//
// Both are declared in gateway/main/gateway_services.h; the store's delivery
// reaches them through its engine service table (store/util/engine_services.h),
// which InstallEngineServices fills.
#pragma once

#include "gateway/main/gateway_services.h"
