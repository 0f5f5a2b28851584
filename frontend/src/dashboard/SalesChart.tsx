// The bar chart of sale amounts by month or year, drawn as SVG: a 0-based axis of
// 1-2-5 steps, one bar per period, and a read-out of the bar the user points at,
// focuses or clicks.
import { useState } from 'react';
import type { PeriodTotals } from './salesReply';
import { axisLabel, barHeight, barReadout, chartAxis, chartBars } from './dashboardModel';

const WIDTH = 640;
const HEIGHT = 220;
const LEFT = 52;
const BOTTOM = 24;
const TOP = 8;

export interface SalesChartProps {
  months: Map<string, PeriodTotals>;
  years: Map<string, PeriodTotals>;
}

export function SalesChart({ months, years }: SalesChartProps) {
  const [mode, setMode] = useState<'month' | 'year'>('month');
  const [chosen, setChosen] = useState<string | null>(null);
  const bars = chartBars(mode === 'month' ? months : years, mode);
  const max = bars.reduce((m, bar) => (bar.value > m ? bar.value : m), 0n);
  const axis = chartAxis(Number(max));
  const dense = bars.length > 6;
  const plotHeight = HEIGHT - TOP - BOTTOM;
  const slot = bars.length > 0 ? (WIDTH - LEFT) / bars.length : 0;
  const current = bars.find((bar) => bar.key === chosen) ?? null;

  return (
    <section className="panel glass sales-chart" aria-labelledby="sales-chart-title">
      <div className="panel-row">
        <div>
          <h2 id="sales-chart-title">
            {mode === 'month' ? '월별 판매금액' : '연도별 판매금액'} <span className="chip">확인분</span>
          </h2>
          <p className="hint">{`${mode === 'month' ? '자료가 있는 최근 12개월' : '자료가 있는 최근 8개 연도'} · 세로축은 0원부터`}</p>
        </div>
        <div role="radiogroup" aria-label="그래프 기간" className="segmented">
          {(
            [
              ['month', '월별'],
              ['year', '연도별'],
            ] as const
          ).map(([value, label]) => (
            <button
              key={value}
              type="button"
              role="radio"
              aria-checked={mode === value}
              onClick={() => {
                setMode(value);
                setChosen(null);
              }}
            >
              {label}
            </button>
          ))}
        </div>
      </div>
      {bars.length === 0 ? (
        <p className="hint">그래프로 보여 줄 판매 자료가 아직 없습니다.</p>
      ) : (
        <>
          <svg viewBox={`0 0 ${WIDTH} ${HEIGHT}`} role="img" aria-label={mode === 'month' ? '월별 판매금액 막대그래프' : '연도별 판매금액 막대그래프'} className={dense ? 'dense' : undefined}>
            {axis.ticks.map((tick) => {
              const y = TOP + plotHeight - (tick / axis.top) * plotHeight;
              return (
                <g key={tick} className="tick">
                  <line x1={LEFT} x2={WIDTH} y1={y} y2={y} />
                  <text x={LEFT - 6} y={y} textAnchor="end" dominantBaseline="middle">
                    {axisLabel(tick)}
                  </text>
                </g>
              );
            })}
            {bars.map((bar, index) => {
              const height = (barHeight(bar.value, axis.top) / 100) * plotHeight;
              const x = LEFT + index * slot + slot * 0.2;
              return (
                <g
                  key={bar.key}
                  className={bar.key === chosen ? 'bar chosen' : 'bar'}
                  tabIndex={0}
                  role="button"
                  aria-label={barReadout(bar)}
                  onMouseEnter={() => setChosen(bar.key)}
                  onFocus={() => setChosen(bar.key)}
                  onClick={() => setChosen(bar.key)}
                >
                  <rect x={x} width={slot * 0.6} y={TOP + plotHeight - height} height={height} rx={3} />
                  <text x={x + slot * 0.3} y={HEIGHT - 6} textAnchor="middle" className={dense ? 'x-label dense' : 'x-label'}>
                    {bar.label}
                  </text>
                </g>
              );
            })}
          </svg>
          <p className="chart-readout" aria-live="polite">
            {current ? barReadout(current) : '막대에 마우스를 올리거나 선택하면 그 기간의 금액과 건수가 보입니다.'}
          </p>
        </>
      )}
    </section>
  );
}
