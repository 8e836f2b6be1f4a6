#pragma once
// Everything of the peer connection: the session and the rules it applies, each in its own unit
// under session/peer/. Include a single unit where that is all a file needs. The clipboard and
// encoder headers come along for the code that uses them beside the session.

#include "clipboard.hpp"
#include "encoder/openh264.hpp"

#include "session/peer/data_channel.hpp"
#include "session/peer/events.hpp"
#include "session/peer/h264_format.hpp"
#include "session/peer/ice.hpp"
#include "session/peer/rtp_clock.hpp"
#include "session/peer/sdp.hpp"
#include "session/peer/session.hpp"
#include "session/peer/video_source.hpp"
