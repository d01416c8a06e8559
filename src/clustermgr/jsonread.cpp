#include "clustermgr/jsonread.h"

#include "rusage/monitor.h"

namespace nk::clustermgr {

void HandBackAfterAnswer(size_t answerBytes) {
  if (answerBytes >= kHandBackAnswerBytes) rusage::ReleaseFreeMemory();
}

}  // namespace nk::clustermgr
