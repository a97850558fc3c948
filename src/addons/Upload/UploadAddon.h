#pragma once

// The upload addon's load step: the upload settings read once, the upload event catalogue
// registered, and the hook extractors of the upload events in place.
//
//   const UploadSettings& s = UploadAddon::load();

#include "addons/Upload/BaseUpload.h"
#include "bases/Settings/Types.h"

namespace pwk {

class UploadAddon {
public:
    static constexpr const char* ADDONS_REQUIRED = "Features";
    // Idempotent: later calls give the settings of the first.
    static const UploadSettings& load();
};

// Name "Upload", requires "Features", load step UploadAddon::load.
AddonDescriptor uploadAddon();

} // namespace pwk
