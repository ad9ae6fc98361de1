// The numbers of a published stream's "onMetaData" object, read from the
// AMF0 object the stack decoded (flv::FlvMetadata, each number present only
// when the object has it as an AMF0 number).
//
// Thread ownership: none; plain values.
#pragma once

#include <optional>

#include "flv/flv_metadata.h"

namespace vrx {

class VrxAmf0Object;

// Reads the object (not owned); nothing for a null object.
std::optional<flv::FlvMetadata> read_flv_metadata(VrxAmf0Object *object);

}  // namespace vrx
