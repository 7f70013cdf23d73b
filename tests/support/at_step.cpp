/*
 * Forwards each step the platform layer reports to the action of the one live AtEachStep, kept in
 * a single file-wide slot.
 */
#include "at_step.h"

#include "ve_platform.h"

#include <utility>

namespace vtest {

namespace {

std::function<void(const std::string&)> g_atStep;

void CallAtStep(const char* step)
{
    // An empty slot ignores the step.
    if (g_atStep)
        g_atStep(step);
}

} // namespace

AtEachStep::AtEachStep(std::function<void(const std::string&)> action)
{
    g_atStep = std::move(action);
    vPlatformSetStepHook(CallAtStep);
}

AtEachStep::~AtEachStep()
{
    vPlatformSetStepHook(nullptr);
    g_atStep = nullptr;
}

} // namespace vtest
