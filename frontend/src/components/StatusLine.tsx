// A line of short parts joined by "·"; a refresh button may follow the last part.
import { Fragment, type ReactNode } from 'react';

export interface StatusLineProps {
  parts: readonly ReactNode[];
  onRefresh?: () => void;
  refreshing?: boolean;
}

export function StatusLine({ parts, onRefresh, refreshing = false }: StatusLineProps) {
  return (
    <p className="status-line">
      {parts.map((part, index) => (
        <Fragment key={index}>
          {index > 0 ? (
            // A separator that wraps to the start of a line is hidden by the stylesheet.
            <span className="status-sep" aria-hidden="true">
              ·
            </span>
          ) : null}
          <span className="status-part">{part}</span>
        </Fragment>
      ))}
      {onRefresh ? (
        <button
          type="button"
          className="icon-button status-refresh"
          aria-label="새로 읽기"
          aria-busy={refreshing}
          disabled={refreshing}
          onClick={onRefresh}
        >
          ↻
        </button>
      ) : null}
    </p>
  );
}
