// A list that draws only the rows in view (and five beyond each edge), so that tens of
// thousands of rows scroll as smoothly as a few. Rows have one fixed height.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';

export const OVERSCAN_ROWS = 5;
// Used before the list has a measured height (first paint, or a page without layout).
const FALLBACK_VIEWPORT = 640;

export interface VirtualListProps<T> {
  rows: readonly T[];
  rowHeight: number;
  rowKey: (row: T) => string;
  renderRow: (row: T, index: number) => ReactNode;
  label: string;
}

/** The first and last (exclusive) row indexes to draw for a scroll position. */
export function visibleRange(scrollTop: number, viewport: number, rowHeight: number, count: number): [number, number] {
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - OVERSCAN_ROWS);
  const last = Math.min(count, Math.ceil((scrollTop + viewport) / rowHeight) + OVERSCAN_ROWS);
  return [first, Math.max(first, last)];
}

export function VirtualList<T>({ rows, rowHeight, rowKey, renderRow, label }: VirtualListProps<T>) {
  const scroller = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewport, setViewport] = useState(FALLBACK_VIEWPORT);

  useLayoutEffect(() => {
    const element = scroller.current;
    if (!element) return;
    const measure = () => setViewport(element.clientHeight > 0 ? element.clientHeight : FALLBACK_VIEWPORT);
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  const [first, last] = visibleRange(scrollTop, viewport, rowHeight, rows.length);

  // A list that became shorter than its first drawn row starts again at the top.
  useEffect(() => {
    const element = scroller.current;
    if (element && first > 0 && first >= rows.length) {
      element.scrollTop = 0;
      setScrollTop(0);
    }
  }, [first, rows.length]);

  return (
    <div
      className="virtual-list"
      ref={scroller}
      role="list"
      aria-label={label}
      tabIndex={0}
      onScroll={(event) => setScrollTop(event.currentTarget.scrollTop)}
    >
      <div style={{ height: rows.length * rowHeight, position: 'relative' }}>
        {rows.slice(first, last).map((row, offset) => {
          const index = first + offset;
          return (
            <div
              key={rowKey(row)}
              role="listitem"
              className="virtual-row"
              style={{ position: 'absolute', top: index * rowHeight, height: rowHeight, left: 0, right: 0 }}
            >
              {renderRow(row, index)}
            </div>
          );
        })}
      </div>
    </div>
  );
}
