// The activity log of one screen: the lines of its workspace and generation, oldest
// first, scrolled to the newest whenever a line comes or goes.
import { useEffect, useRef } from 'react';
import { useActivityLines } from '../bridge/activityLog';

export interface ActivityLogProps {
  workspace: string;
  generation: number | null;
  screen: string;
  title: string;
  emptyText: string;
}

const two = (n: number) => String(n).padStart(2, '0');

// "2025년 1월 2일 오후 3:04:05", built by hand so it does not depend on the locale
// data of the web view.
function fullTime(at: Date): string {
  const hours = at.getHours();
  const period = hours < 12 ? '오전' : '오후';
  const hour12 = hours % 12 === 0 ? 12 : hours % 12;
  return `${at.getFullYear()}년 ${at.getMonth() + 1}월 ${at.getDate()}일 ${period} ${hour12}:${two(at.getMinutes())}:${two(at.getSeconds())}`;
}

export function ActivityLog({ workspace, generation, screen, title, emptyText }: ActivityLogProps) {
  const lines = useActivityLines(workspace, generation, screen);
  const list = useRef<HTMLOListElement>(null);

  useEffect(() => {
    const element = list.current;
    if (element) element.scrollTop = element.scrollHeight;
  }, [lines.length]);

  return (
    <section className="activity-log">
      <h3 className="activity-log-title">{title}</h3>
      {lines.length > 0 ? (
        <ol className="activity-log-list" aria-label={`시간순 ${title}`} tabIndex={0} ref={list}>
          {lines.map((line) => {
            const at = new Date(line.at);
            return (
              <li key={line.id} data-tone={line.tone}>
                <time dateTime={at.toISOString()} title={fullTime(at)}>
                  {`${two(at.getHours())}:${two(at.getMinutes())}`}
                </time>
                <span>{line.text}</span>
              </li>
            );
          })}
        </ol>
      ) : (
        <p className="activity-log-empty">{emptyText}</p>
      )}
    </section>
  );
}
