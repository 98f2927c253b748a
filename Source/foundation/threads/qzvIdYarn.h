// The carrier of one task. A scheduler hands yarns out; what carries the task
// (a thread, for the thread schedulers) is up to the scheduler's yarn class.
#pragma once

#include "platform/rtl/System.h"

namespace qzv {

class TIdYarn : public TObject {
public:
    ~TIdYarn() override = 0;
};

inline TIdYarn::~TIdYarn() = default;

}  // namespace qzv
