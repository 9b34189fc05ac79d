// The quick reader of the JSON mapping that fromJson tries first. The runtime's own
// parser describes every message type again on each call, which made reading the
// store's texts the larger part of a queue listing.
#pragma once

#include <google/protobuf/message.h>

#include <string_view>

namespace tarvo::wire {

// Reads json into out (cleared first) and says true only where the runtime's parser,
// told to ignore unknown fields, would give the very same message. Anything else it is
// not sure of (a refusal, a form the store never writes, a type outside the schema) is
// false with out in any state: the caller hands the text to the runtime.
bool readJsonSure(std::string_view json, google::protobuf::Message& out);

}  // namespace tarvo::wire
