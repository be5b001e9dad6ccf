// A virtual list: however many rows there are, only those in sight (and a few beyond) exist in
// the document; scrolling moves a small pool of row elements and fills them again.

const OVERSCAN = 6; // rows drawn above and below the visible ones

export class VirtualList {
  // viewport: the scrolling element; canvas: the element inside it as tall as every row.
  // fill(rowElement, item, index) writes one row (text only); make() builds an empty one.
  constructor(viewport, canvas, { make, fill, onNearEnd }) {
    this.viewport = viewport;
    this.canvas = canvas;
    this.make = make;
    this.fill = fill;
    this.onNearEnd = onNearEnd || (() => {});
    this.items = [];
    this.pool = [];
    this.rowHeight = 30;
    this.frame = 0;
    viewport.addEventListener('scroll', () => this.schedule(), { passive: true });
    new ResizeObserver(() => this.measure()).observe(viewport);
    this.measure();
  }

  // The row height is the stylesheet's (--row-h), which a wall screen's layout makes larger.
  measure() {
    const h = parseFloat(getComputedStyle(this.viewport).getPropertyValue('--row-h'));
    if (h > 0) this.rowHeight = h;
    this.schedule();
  }

  setItems(items) {
    this.items = items;
    this.schedule();
  }

  // Every row drawn again on the next frame (items changed in place).
  refresh() {
    for (const el of this.pool) el.drawn = null;
    this.schedule();
  }

  schedule() {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.render();
    });
  }

  visibleRows() {
    return Math.max(1, Math.floor(this.viewport.clientHeight / this.rowHeight));
  }

  scrollToIndex(index) {
    const top = index * this.rowHeight;
    const bottom = top + this.rowHeight;
    const view = this.viewport;
    if (top < view.scrollTop) {
      view.scrollTop = top;
    } else if (bottom > view.scrollTop + view.clientHeight) {
      view.scrollTop = bottom - view.clientHeight;
    }
    this.schedule();
  }

  // `delta` rows were inserted (1) or removed (-1) at `index`: a view scrolled down stays on the
  // rows it shows; at the top it shows what came in.
  shifted(index, delta) {
    const top = this.viewport.scrollTop;
    if (top > 0 && index * this.rowHeight < top) this.viewport.scrollTop = top + delta * this.rowHeight;
    this.schedule();
  }

  render() {
    const n = this.items.length;
    const height = n * this.rowHeight;
    if (this.canvas.style.height !== height + 'px') this.canvas.style.height = height + 'px';
    const top = this.viewport.scrollTop;
    const first = Math.max(0, Math.floor(top / this.rowHeight) - OVERSCAN);
    const last = Math.min(n, Math.ceil((top + this.viewport.clientHeight) / this.rowHeight) + OVERSCAN);
    const want = Math.max(0, last - first);
    while (this.pool.length < want) {
      const el = this.make();
      el.drawn = null;
      this.canvas.appendChild(el);
      this.pool.push(el);
    }
    while (this.pool.length > want) this.pool.pop().remove();
    // Each index keeps its element while it stays in range (element = index modulo the pool),
    // so a scroll of a few rows redraws only the rows that came into sight.
    for (let i = first; i < last; i++) {
      const el = this.pool[i % want];
      const item = this.items[i];
      if (el.drawn !== item || el.drawnIndex !== i || el.drawnVersion !== item._version) {
        el.style.transform = 'translateY(' + i * this.rowHeight + 'px)';
        this.fill(el, item, i);
        el.drawn = item;
        el.drawnIndex = i;
        el.drawnVersion = item._version;
      }
    }
    if (n > 0 && last >= n - OVERSCAN) this.onNearEnd();
  }
}
