// Judging of the body of a 200 reply from the cloud API.
#pragma once

#include <string_view>

namespace cloud {

// True when a 200 reply with this body accepts the points. The body is read leniently as a JSON array of
// ApiResponse: a body that is not one well-formed JSON value, or is not an array, or is an empty array,
// accepts; otherwise the first element decides: an object whose last "success" member (key compared without
// regard to ASCII letter case) holding true or false sets the answer, any other value there is ignored, and
// the answer starts as false. A first element that is not an object refuses.
bool ReplyAccepts(std::string_view body);

}  // namespace cloud
