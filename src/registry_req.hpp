#pragma once

#include <string>
#include <string_view>

#include <boost/system/result.hpp>

namespace gateway {

// What a module sends to register itself: JSON keys "module_name" and "port".
struct RegistryReq {
  std::string ModuleName;
  std::string Port;
};

// Reads a registration body. Returns the request, or the error text meant to
// be sent back to the client verbatim: the JSON parser's own message for a
// body that is not JSON ("incomplete JSON", "syntax error", "too deep"), or
// one of ours for JSON of the wrong shape, e.g.
// "port must be a JSON string, not a number".
//
// How the body is read, as clients have come to rely on it:
//  - Only the first JSON value is read; whatever follows it is ignored, so
//    `{"port":"1"} junk` is accepted. The value itself must be well-formed
//    JSON (nested at most 10000 levels deep); a syntax error in it is
//    reported before any error of shape.
//  - That value must be an object or null; null leaves both fields empty.
//  - Keys match a field's JSON key exactly or up to ASCII case ("Port").
//    Other keys are ignored, whatever their value.
//  - Members are applied in order, so of several members for one field the
//    last string wins; a null member leaves the field as it is (empty unless
//    an earlier member set it).
//  - A member of a known field whose value is a number, bool, object or array
//    fails the request, naming the first such field.
//  - Strings are decoded fully; invalid UTF-8 and unpaired \u surrogate
//    escapes become U+FFFD.
boost::system::result<RegistryReq, std::string> readRegistryReq(std::string_view body);

// True for a decimal port number in 1..65535: ASCII digits only, at least
// one, leading zeros allowed ("00080"); no sign, no white space.
bool isValidPort(std::string_view port);

}  // namespace gateway
