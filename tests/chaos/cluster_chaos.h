// A seeded, randomized model test of the cluster mirror: the real cluster
// monitor, built through its constructor on the agent's own monitoring
// client and cloud client (signer, retries and all), against the
// in-process sandbox playing the monitoring service and the cloud. A
// schedule of steps is drawn from a seed; each step makes one change to
// the scene or arms one fault, and runs one poll cycle. The world is then
// checked against the invariants below.
//
// Changes to the scene
//   - an instance added: available at once, "creating" first, or without
//     an endpoint first (at most eight instances);
//   - an instance removed;
//   - an instance's status changed: available, modifying, backing-up,
//     deleting, stopped or creating;
//   - an instance's endpoint appearing or going;
//   - the writer moved to another instance;
//   - the cluster's status changed, often to one that closes the gate
//     (creating, deleting, renaming, modifying, migration-failed,
//     inaccessible-encryption-credentials), else to available or
//     backing-up;
//   - the cluster's cloud tags replaced, some of them not fitting the tag
//     pattern;
//   - the values of the cluster host's common credentials changed (the
//     names stay: a name the cluster host drops is left on the instance
//     hosts by the service's merge, which the agent does not undo);
//   - a known instance host disabled, or deleted, by hand in the service;
//   - a host of a foreign type added to the cluster.
//
// Faults, each armed for the one cycle of its step
//   - any request, or one kind of request (host listings and credential
//     reads, registrations, deletions, credential writes, each of the
//     three cloud operations), failing with a chosen chance: 500, 503,
//     404, a time-out (no answer), an answer that comes after the client
//     gave up (the work done), a connection reset, a truncated body;
//   - a registration answering fewer results than entries sent, refusing
//     one entry, or answering another host's uuid for an entry;
//   - a page of the instance listing failing (the cloud pages by two);
//   - reading or writing one host's credentials failing, the cluster
//     host's own among them (a final failure: the monitor ends and the
//     driver restarts it as the supervisor would);
//   - the cloud throttling one operation for one to three attempts;
//   - the cloud ignoring the listing's filter, so that another cluster's
//     instances come with this one's (for the cluster's description too,
//     one time in three: two clusters answered is a final failure);
//   - the instance listing announcing one more page for ever.
//
// Safety, checked after every step
//   S1 no host is deleted while its instance is still listed by the cloud,
//      in any status, and no host is deleted that is not an instance host
//      of the cluster (the cluster host, its parent, a foreign host);
//   S2 never two live hosts for one instance key;
//   S3 common credentials written to an instance host (by a credentials
//      write or in a registration entry) are the cluster host's as they
//      stood when the cycle read them; the cluster host's own credentials
//      are never written;
//   S4 no cloud request is refused for its signature or keys, and no
//      service request for its token;
//   S5 no log line holds a secret: a password or TLS key ever set, the
//      cloud secret key, the API token.
//
// Liveness, checked by a settle step (faults off, the cluster's status one
// that opens the gate, nothing else changing) after its third cycle
//   L1 exactly one live host per instance that is not being created and
//      has an endpoint; no live host for an instance the cloud no longer
//      lists;
//   L2 every live instance host's common credentials equal the cluster
//      host's;
//   L3 the variables last queued show the cloud's status, members and
//      writer of the cluster;
//   L4 the cloud tags last queued are the cloud's tags that fit the tag
//      pattern, in the cloud's order;
//   L5 the task's health is OK.
// A monitor that ended on a final failure is restarted first; a final
// failure during a settle step is a violation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ox::chaos {

enum class StepKind {
  // changes
  kAddInstance,
  kRemoveInstance,
  kInstanceStatus,
  kToggleEndpoint,
  kMoveWriter,
  kClusterStatus,
  kTags,
  kClusterCredentials,
  kDisableHost,
  kDeleteHost,
  kForeignHost,
  // faults, for the step's cycle
  kRequestFault,
  kFewerResults,
  kRefusedEntry,
  kOtherUuid,
  kInstancePageFault,
  kCredentialsReadFault,
  kCredentialsWriteFault,
  kThrottling,
  kForeignInstances,
  kEndlessPages,
  // faults stop and the scene stands still for three cycles
  kSettle,
};

// One step; a, b and c pick among what the scene holds when the step runs
// (an instance, a status, a chance), so that any subsequence of a schedule
// still runs.
struct Step {
  StepKind kind = StepKind::kSettle;
  uint32_t a = 0, b = 0, c = 0;
};

std::string Describe(const Step& step);
bool IsFault(const Step& step);

// `length` steps drawn from `seed`; the last one settles.
std::vector<Step> MakeSchedule(uint64_t seed, size_t length);

struct Counts {
  uint64_t steps = 0;
  uint64_t faults = 0;  // requests and answers a fault changed
  uint64_t cycles = 0;
  uint64_t restarts = 0;  // monitors rebuilt after a final failure
  Counts& operator+=(const Counts& o);
};

struct Outcome {
  std::string violation;  // empty: every invariant held
  size_t step = 0;        // index of the step after which it was seen
  Counts counts;
  bool Ok() const { return violation.empty(); }
};

// Runs `steps` against a fresh sandbox and monitor; `seed` also drives the
// faults' chances and the cloud client's back-off draws. Stops at the
// first violation. With `trace`, prints each step and what it saw.
Outcome RunSchedule(uint64_t seed, const std::vector<Step>& steps,
                    bool trace = false);

// The shortest subsequence (as indices into `steps`) found by dropping
// steps from the failing prefix steps[0..failed_step] while the run still
// fails, within `budget`.
std::vector<size_t> Shrink(uint64_t seed, const std::vector<Step>& steps,
                           size_t failed_step, std::chrono::seconds budget);

}  // namespace ox::chaos
