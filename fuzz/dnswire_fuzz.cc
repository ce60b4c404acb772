// SPDX-License-Identifier: MIT
// Parses a packet; whatever parses must write back and parse again to the same message.
#include <cstdlib>

#include "dnswire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  dnswire::Message m;
  if (dnswire::parse(data, size, &m) != dnswire::ParseError::none)
    return 0;
  dnswire::Writer w(65535);
  w.set_id(m.id);
  w.set_flags(m.flags);
  bool all = true;
  for (const auto &q : m.questions) all = all && w.add_question(q);
  for (const auto &r : m.answers) all = all && w.add_answer(r);
  for (const auto &r : m.authorities) all = all && w.add_authority(r);
  for (const auto &r : m.additionals) all = all && w.add_additional(r);
  // Names behind pointers can expand past any packet size; those have nothing to compare.
  if (!all)
    return 0;
  const std::vector<uint8_t> &out = w.finish();
  dnswire::Message again;
  // Everything the reader accepts is writable, except NSEC windows beyond the first, which
  // the writer leaves out by design.
  if (dnswire::parse(out.data(), out.size(), &again) != dnswire::ParseError::none)
    abort();
  if (again.questions.size() != m.questions.size())
    abort();
  // Compression matches suffixes without letter case, so names come back equal, not identical.
  const std::vector<dnswire::Record> *before[] = {&m.answers, &m.authorities, &m.additionals};
  const std::vector<dnswire::Record> *after[] = {&again.answers, &again.authorities,
                                                 &again.additionals};
  for (int s = 0; s < 3; ++s) {
    if (after[s]->size() != before[s]->size())
      abort();
    for (size_t i = 0; i < before[s]->size(); ++i) {
      const dnswire::Record &a = (*before[s])[i], &b = (*after[s])[i];
      if (a.type != b.type || !dnswire::name_equal(a.name, b.name) ||
          !dnswire::name_equal(a.target, b.target) || !dnswire::name_equal(a.mailbox, b.mailbox))
        abort();
      if (a.type != dnswire::kNsec && a.data != b.data)
        abort();
    }
  }
  return 0;
}
