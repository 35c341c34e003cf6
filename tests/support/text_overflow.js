// Finds the labelled controls and short texts of the settings page whose text is wider than their
// box (scrollWidth above clientWidth). One function expression, evaluated by the browser tests of
// the page and by the WebDriver tests of the whole application: (root) => [descriptions].
(root) => {
  const selector = [
    'button', 'label', 'select', 'input', 'summary', '.nav-item', '.row-label', 'h1', 'h2', 'h3',
    '.eyebrow', '.sidebar-label', '.sidebar-computer-name', '.sidebar-agent', '.qr-caption',
    '.qr-placeholder', '.network-state', '.app-version', '.version-badge', '.count-badge',
    '.device-name-line', '.device-seen', '.address-label', '.lede', '.hint', '.note', '.toast',
    '.pairing-device-name', '.pairing-peer', '.pairing-time', '.pairing-queue',
  ].join(',');
  const found = [];
  for (const el of root.querySelectorAll(selector)) {
    // Elements not rendered, and inline ones, have no box to measure.
    if (el.getClientRects().length === 0) continue;
    const display = getComputedStyle(el).display;
    if (display === 'inline' || display === 'contents') continue;
    if (el.scrollWidth > el.clientWidth) {
      found.push(`${el.tagName.toLowerCase()}#${el.id}.${el.className} "${el.textContent.trim().slice(0, 60)}"`
        + ` scrollWidth ${el.scrollWidth} > clientWidth ${el.clientWidth}`);
    }
  }
  return found;
}
