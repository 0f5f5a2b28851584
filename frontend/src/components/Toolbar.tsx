// A screen's toolbar: filters on the left; at the end an optional search box and
// other elements.
import type { ReactNode } from 'react';

export interface ToolbarSearch {
  value: string;
  /** Doubles as the box's accessible label. */
  placeholder: string;
  onChange: (value: string) => void;
  /** Marks the box Ctrl+K focuses (the inventory screen's). */
  shortcutTarget?: boolean;
}

export interface ToolbarProps {
  filters?: ReactNode;
  search?: ToolbarSearch;
  end?: ReactNode;
}

export function Toolbar({ filters, search, end }: ToolbarProps) {
  return (
    <div className="toolbar">
      <div className="toolbar-filters">{filters}</div>
      <div className="toolbar-end">
        {search ? (
          <span className="search-box">
            <input
              type="search"
              value={search.value}
              placeholder={search.placeholder}
              aria-label={search.placeholder}
              data-inventory-search={search.shortcutTarget ? '' : undefined}
              onChange={(event) => search.onChange(event.target.value)}
            />
            {search.value !== '' ? (
              <button type="button" className="icon-button" aria-label="검색 지우기" onClick={() => search.onChange('')}>
                ×
              </button>
            ) : null}
          </span>
        ) : null}
        {end}
      </div>
    </div>
  );
}
