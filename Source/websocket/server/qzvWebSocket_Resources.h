// Loading the program's own RCDATA resources by name: the served web files
// and the OAuth2 sign-in page.
#pragma once

#include "platform/rtl/Streams.h"
#include "platform/rtl/System.h"

namespace qzv {

// The resource's bytes read as text in the system's ANSI code page. An empty
// name leaves AText as it is. A missing resource raises EResNotFound
// "Resource <name> not found".
void LoadResourceAsString(const String& AResourceName, String& AText);

// Replaces the stream's content by the resource's bytes and rewinds it to
// position 0: True. False for an empty name or a missing resource, and the
// stream is left untouched.
bool LoadResourceToStream(const String& AResourceName, TStream& AStream);

}  // namespace qzv
