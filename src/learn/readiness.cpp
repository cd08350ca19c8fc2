/*
 * Builds the readiness lines: a note when the filter is off, then one line for the classifier and
 * one for the learned weighting. Each of those two lines either confirms the minimum is met or
 * names what is still lacking. The minimums come from default-constructed LearnerOptions and
 * FitOptions.
 */
#include "learn/readiness.h"

#include <string>

#include "learn/learner.h"
#include "learn/weighting.h"

namespace korvant {

namespace {

// "12 more ham", "3 more spam and 12 more ham"; empty when nothing is lacking.
std::string Lacking(uint64_t spam, uint64_t ham, uint64_t minSpam, uint64_t minHam) {
  std::string lacking;
  if (spam < minSpam) lacking = std::to_string(minSpam - spam) + " more spam";
  // " and " joins only when spam is lacking too: spam 7 of 10 and ham 0 of 12 gives "3 more spam
  // and 12 more ham". Each subtraction runs only below its minimum, so the unsigned values never
  // wrap.
  if (ham < minHam) lacking += (lacking.empty() ? "" : " and ") + std::to_string(minHam - ham) + " more ham";
  return lacking;
}

}  // namespace

StringList ReadinessLines(bool filterOn, const LearnedCounts& counts) {
  StringList lines;
  if (!filterOn) {
    lines.push_back("The learning filter is off (EnableBayesianFilter 0): what is learned is kept but not used; "
                    "korvant config set EnableBayesianFilter 1 turns it on");
  }
  const LearnerOptions learner;
  const std::string classifier = Lacking(counts.spam, counts.ham, learner.minSpamMessages, learner.minHamMessages);
  lines.push_back(classifier.empty()
                      ? "the learner acts: it has at least " + std::to_string(learner.minSpamMessages) + " spam and " +
                            std::to_string(learner.minHamMessages) + " ham"
                      : "the learner needs " + classifier + " before it acts (at least " +
                            std::to_string(learner.minSpamMessages) + " of each)");
  const FitOptions fit;
  // Counts only mail labelled with the rules' inputs, so this can lack mail while the classifier
  // line above is satisfied.
  const std::string weighting = Lacking(counts.weightingSpam, counts.weightingHam, fit.minSpam, fit.minHam);
  lines.push_back(weighting.empty()
                      ? "the learned weighting has enough labelled mail (at least " + std::to_string(fit.minSpam) +
                            " of each)"
                      : "the learned weighting needs " + weighting + " (at least " + std::to_string(fit.minSpam) +
                            " of each)");
  return lines;
}

}  // namespace korvant
