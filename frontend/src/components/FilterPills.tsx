// A labelled group of toggle buttons, one per option, with an optional count; an
// indicator slides to the pressed option.
import { useLayoutEffect, useRef, useState } from 'react';

export interface FilterOption<T extends string> {
  value: T;
  label: string;
  count?: number;
}

export interface FilterPillsProps<T extends string> {
  label: string;
  options: readonly FilterOption<T>[];
  value: T;
  onChange: (value: T) => void;
}

const grouping = new Intl.NumberFormat('ko-KR');

export function FilterPills<T extends string>({ label, options, value, onChange }: FilterPillsProps<T>) {
  const group = useRef<HTMLDivElement>(null);
  const [indicator, setIndicator] = useState<{ left: number; width: number } | null>(null);
  useLayoutEffect(() => {
    const pressed = group.current?.querySelector<HTMLElement>('[aria-pressed="true"]');
    setIndicator(pressed ? { left: pressed.offsetLeft, width: pressed.offsetWidth } : null);
  }, [value, options]);
  return (
    <div className="filter-pills" role="group" aria-label={label} ref={group}>
      {indicator ? <span className="filter-indicator" aria-hidden="true" style={{ transform: `translateX(${indicator.left}px)`, width: indicator.width }} /> : null}
      {options.map((option) => (
        <button key={option.value} type="button" className="filter-pill" aria-pressed={option.value === value} onClick={() => onChange(option.value)}>
          {option.label}
          {option.count !== undefined ? <span className="filter-count">{grouping.format(option.count)}</span> : null}
        </button>
      ))}
    </div>
  );
}
