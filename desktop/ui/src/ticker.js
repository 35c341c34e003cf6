// Periodic work that is only scheduled while it has something to do.
//
// A ticker fires on a fixed grid counted from `origin` (a performance.now() time), as an interval
// started then would, but it keeps a timer only while `active()` holds: a hidden page, or a page
// without a pairing request or a sign-in to follow, then wakes for nothing. Whoever changes what
// `active()` reads calls `update()`, which sets the timer for the next point of the grid or clears
// it. Missed points (a busy page) are skipped, not made up.
export function ticker(origin, periodMs, active, tick) {
  let timer = null;
  let lastDue = -Infinity;

  function schedule() {
    const now = performance.now();
    const from = Math.max(now, lastDue);
    const due = origin + (Math.floor((from - origin) / periodMs) + 1) * periodMs;
    timer = setTimeout(() => {
      timer = null;
      lastDue = due;
      if (!active()) return;
      tick();
      update();
    }, Math.max(0, Math.ceil(due - now)));
  }

  function update() {
    if (!active()) {
      if (timer !== null) clearTimeout(timer);
      timer = null;
    } else if (timer === null) {
      schedule();
    }
  }

  return { update };
}
