#!/usr/bin/env bash
# The lock analysis against small cases of its own: each case is the body of a function over
# a store with a guarded counter, and whether the analysis must accept it. All cases go into
# one file that scripts/check-thread-safety.sh --files compiles once; a case fails when
# clang reports an error on its line. Skipped (77) without clang-16.
set -uo pipefail
check=${1:?path of scripts/check-thread-safety.sh}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/cases.cc" <<'EOF'
#include <condition_variable>
#include <mutex>

#include "common/thread_annotations.h"

struct Store {
  ov::Mutex mu;
  int n GUARDED_BY(mu) = 0;
  int* p PT_GUARDED_BY(mu) = nullptr;
  void bump() REQUIRES(mu) { ++n; }
  void take() EXCLUDES(mu) {
    ov::MutexLock l(mu);
    ++n;
  }
};
struct Outer {
  Store& s;
  ov::Mutex first ACQUIRED_BEFORE(s.mu);
};
struct Gate {
  ov::SharedMutex g;
  int v GUARDED_BY(g) = 0;
};
EOF

expected=()
lines=()
n=0
while IFS='|' read -r want body; do
  [[ -n $want ]] || continue
  want=${want// /}
  n=$((n + 1))
  printf 'void case%d(Store& s, Outer& o, Gate& g, std::condition_variable_any& cv) {\n' "$n" >>"$work/cases.cc"
  lines+=("$(($(wc -l <"$work/cases.cc") + 1))")
  printf '  (void)s; (void)o; (void)g; (void)cv; %s }\n' "$body" >>"$work/cases.cc"
  expected+=("$want")
done <<'CASES'
pass | ov::MutexLock l(s.mu); ++s.n;
fail | ++s.n;
fail | int k = s.n; (void)k;
fail | *s.p = 1;
fail | s.bump();
pass | ov::MutexLock l(s.mu); s.bump();
fail | ov::MutexLock l(s.mu); s.take();
pass | s.take();
fail | ov::UniqueLock l(s.mu); l.unlock(); ++s.n;
pass | ov::UniqueLock l(s.mu); l.unlock(); l.lock(); ++s.n;
pass | if (!s.mu.try_lock()) return; ov::MutexLock l(s.mu, std::adopt_lock); ++s.n;
fail | if (s.mu.try_lock()) return; ov::MutexLock l(s.mu, std::adopt_lock); ++s.n;
pass | ov::UniqueLock l(s.mu); cv.wait(l, [&]() REQUIRES(s.mu) { return s.n > 0; });
fail | ov::UniqueLock l(s.mu); cv.wait(l, [&] { return s.n > 0; });
fail | std::lock_guard l(s.mu); ++s.n;
pass | ov::MutexLock b(o.first); ov::MutexLock a(s.mu); ++s.n;
fail | ov::MutexLock a(s.mu); ov::MutexLock b(o.first);
pass | g.g.lock_shared(); int k = g.v; (void)k; g.g.unlock_shared();
fail | g.g.lock_shared(); g.v = 1; g.g.unlock_shared();
pass | g.g.lock(); g.v = 1; g.g.unlock();
fail | s.mu.lock();
CASES

out=$(bash "$check" --files "$work/cases.cc" 2>&1)
status=$?
if ((status == 77)); then
  echo "clang-16 missing: lock analysis cases skipped"
  exit 77
fi

fails=0
any=0
for i in "${!expected[@]}"; do
  line=${lines[$i]}
  if grep -qE "cases\.cc:$line:[0-9]+: error:" <<<"$out"; then got=fail; any=1; else got=pass; fi
  if [[ $got != "${expected[$i]}" ]]; then
    echo "case $((i + 1)) (line $line): expected ${expected[$i]}, got $got" >&2
    fails=1
  fi
done
# Every error belongs to a case, and the check's exit status says whether there were any.
if grep -E "cases\.cc:[0-9]+:[0-9]+: error:" <<<"$out" | grep -vqE "cases\.cc:($(IFS='|'; echo "${lines[*]}")):"; then
  echo "errors outside the cases:" >&2
  fails=1
fi
if (( (status != 0) != any )); then
  echo "exit status $status does not match the errors found" >&2
  fails=1
fi
((fails == 0)) || echo "$out" >&2
exit $fails
