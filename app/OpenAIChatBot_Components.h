// The components the chat-bot window owns and drives, in one place: the
// recorder, player and system speaker of the AI pack, and the chat bot with
// its Google and Amazon speakers.
#pragma once

#include "ai/components/qzvAI.h"
