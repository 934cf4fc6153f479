#pragma once

#include <gst/gst.h>

#include "stream/lead_in.h"

namespace kelvo {

// Makes `element` (one sink pad, one source pad) skip each play's silent
// lead-in (see stream/lead_in.h), reading and counting on the streaming
// thread. `lead_in` must outlive the element.
void SkipLeadInAt(GstElement* element, LeadIn& lead_in);

// At a play's start, while no audio flows: the element plays on time again,
// and skips the new play's own lead-in.
void ArmLeadIn(GstElement* element, LeadIn& lead_in);

}  // namespace kelvo
