// Another program's action at a chosen step of an output's replacement (the platform layer's step
// hook: "look", "create", "flush", "move", ...).
#pragma once

#include <functional>
#include <string>

namespace vtest {

// Runs `action` at each step reached, until destroyed.
class AtEachStep
{
public:
    explicit AtEachStep(std::function<void(const std::string&)> action);
    ~AtEachStep();
    AtEachStep(const AtEachStep&) = delete;
    AtEachStep& operator=(const AtEachStep&) = delete;
};

// Runs `action` the first time the replacement reaches `step`, as another program acting then.
class AtStepOnce
{
public:
    AtStepOnce(std::string step, std::function<void()> action)
        : m_hook([this, step = std::move(step), action = std::move(action)](const std::string& reached) {
              if (reached != step || m_ran)
                  return;
              m_ran = true;
              action();
          })
    {
    }
    bool Ran() const { return m_ran; }

private:
    bool m_ran = false;
    AtEachStep m_hook;
};

} // namespace vtest
