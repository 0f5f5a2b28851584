// The help dialog: a topic per screen with the topic of the current screen open, and
// the font licence fetched from the program's own assets.
import { useEffect, useId, useRef, useState } from 'react';
import { Brand } from '../components/Brand';
import { Dialog } from '../components/Dialog';
import { APP_VERSION } from '../lib/format';
import { HELP_TOPICS, type HelpTopic } from './helpTopics';
import type { ScreenId } from './navigation';

export const LICENCE_FALLBACK =
  'Pretendard: SIL Open Font License 1.1. 동봉된 public/fonts/Pretendard-LICENSE.txt에서 전문을 확인할 수 있습니다.';

/** The first topic whose screens include `screen`, else the account topic. */
export function topicForScreen(screen: ScreenId | null): HelpTopic {
  return HELP_TOPICS.find((topic) => screen !== null && topic.screens.includes(screen)) ?? HELP_TOPICS[0];
}

function useLicenceText(): string | null {
  const [text, setText] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    fetch('/fonts/Pretendard-LICENSE.txt')
      .then((response) => {
        if (!response.ok) throw new Error(String(response.status));
        return response.text();
      })
      .then(
        (body) => live && setText(body),
        () => live && setText(LICENCE_FALLBACK),
      );
    return () => {
      live = false;
    };
  }, []);
  return text;
}

export interface HelpDialogProps {
  /** The screen the dialog was opened from; null when not opened from a screen. */
  screen: ScreenId | null;
  onClose: () => void;
}

export function HelpDialog({ screen, onClose }: HelpDialogProps) {
  const current = topicForScreen(screen);
  const [open, setOpen] = useState<ReadonlySet<string>>(() => new Set([current.id]));
  const sections = useRef(new Map<string, HTMLDetailsElement>());
  const idBase = useId();
  const licence = useLicenceText();

  useEffect(() => {
    if (current.id !== 'account') sections.current.get(current.id)?.scrollIntoView?.({ block: 'nearest' });
  }, [current.id]);

  function choose(topic: HelpTopic) {
    setOpen((previous) => new Set(previous).add(topic.id));
    const section = sections.current.get(topic.id);
    if (section) {
      section.open = true;
      section.scrollIntoView?.({ block: 'start' });
      section.querySelector('summary')?.focus();
    }
  }

  return (
    <Dialog title="도움말" description="화면별 사용 순서와 확인할 점을 안내합니다." onClose={onClose} backdropClose wide>
      <div className="help-brand">
        <Brand />
        <span>{`버전 ${APP_VERSION}`}</span>
      </div>
      <nav aria-label="도움말 목차" className="help-toc">
        {HELP_TOPICS.map((topic) => (
          <button
            key={topic.id}
            type="button"
            className="pill"
            aria-current={topic.id === current.id ? 'true' : undefined}
            onClick={() => choose(topic)}
          >
            {topic.title}
          </button>
        ))}
      </nav>
      {HELP_TOPICS.map((topic) => (
        <details
          key={topic.id}
          className="help-topic"
          open={open.has(topic.id)}
          ref={(element) => {
            if (element) sections.current.set(topic.id, element);
            else sections.current.delete(topic.id);
          }}
          onToggle={(event) => {
            const isOpen = event.currentTarget.open;
            setOpen((previous) => {
              if (previous.has(topic.id) === isOpen) return previous;
              const next = new Set(previous);
              if (isOpen) next.add(topic.id);
              else next.delete(topic.id);
              return next;
            });
          }}
        >
          <summary id={`${idBase}-${topic.id}`}>
            {topic.title}
            {screen !== null && topic.id === current.id ? <span className="badge">지금 화면</span> : null}
          </summary>
          {topic.steps.length > 0 ? (
            <ol className="help-steps">
              {topic.steps.map((step) => (
                <li key={step}>{step}</li>
              ))}
            </ol>
          ) : null}
          {topic.paragraphs.map((paragraph) => (
            <p key={paragraph}>{paragraph}</p>
          ))}
          {topic.keys ? (
            <dl className="help-keys">
              {topic.keys.map(([key, action]) => (
                <div key={key}>
                  <dt>
                    <kbd>{key}</kbd>
                  </dt>
                  <dd>{action}</dd>
                </div>
              ))}
            </dl>
          ) : null}
        </details>
      ))}
      <details className="help-topic">
        <summary>글꼴 라이선스</summary>
        <pre className="licence">{licence ?? '라이선스를 불러오는 중입니다.'}</pre>
      </details>
    </Dialog>
  );
}
