// The modal dialog every screen uses: a titled box over a backdrop that keeps the
// keyboard inside it while it is open and gives focus back when it goes.
import { useEffect, useId, useRef, type ReactNode } from 'react';

export interface DialogProps {
  title: string;
  description?: ReactNode;
  /** Called by the close button, Escape and (when allowed) a backdrop click. */
  onClose: () => void;
  /** While true nothing closes the dialog (a save is running, for example). */
  closeDisabled?: boolean;
  /** A click on the backdrop closes the dialog. */
  backdropClose?: boolean;
  wide?: boolean;
  children?: ReactNode;
}

const FOCUSABLE =
  'a[href], button, input, select, textarea, summary, [tabindex]:not([tabindex="-1"])';

function enabled(element: Element): element is HTMLElement {
  return element instanceof HTMLElement && !(element as HTMLButtonElement).disabled;
}

function visibleFocusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll(FOCUSABLE)].filter(
    (element): element is HTMLElement => enabled(element) && !element.closest('[hidden]') && element.getAttribute('aria-hidden') !== 'true',
  );
}

// Autofocus target first, then the first text field, then the first button.
function initialFocus(root: HTMLElement): HTMLElement | undefined {
  const pick = (selector: string) => [...root.querySelectorAll(selector)].find(enabled);
  return (
    pick('[data-autofocus]') ??
    pick('input:not([type]), input[type="text"], input[type="email"], input[type="password"], input[type="search"], input[type="number"], textarea') ??
    pick('button')
  );
}

export function Dialog({ title, description, onClose, closeDisabled = false, backdropClose = false, wide = false, children }: DialogProps) {
  const box = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const descriptionId = useId();
  const latest = useRef({ onClose, closeDisabled });
  latest.current = { onClose, closeDisabled };

  useEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    if (box.current) initialFocus(box.current)?.focus();
    return () => {
      if (opener && opener.isConnected) opener.focus();
    };
  }, []);

  function onKeyDown(event: React.KeyboardEvent<HTMLDivElement>) {
    if (event.key === 'Escape' && !event.nativeEvent.isComposing) {
      event.stopPropagation();
      if (!latest.current.closeDisabled) latest.current.onClose();
      return;
    }
    if (event.key !== 'Tab' || !box.current) return;
    const items = visibleFocusables(box.current);
    if (items.length === 0) {
      event.preventDefault();
      return;
    }
    const index = items.indexOf(document.activeElement as HTMLElement);
    const next = event.shiftKey
      ? index <= 0 ? items[items.length - 1] : items[index - 1]
      : index === -1 || index === items.length - 1 ? items[0] : items[index + 1];
    event.preventDefault();
    next.focus();
  }

  return (
    <div
      className="dialog-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget && backdropClose && !closeDisabled) onClose();
      }}
    >
      <div
        ref={box}
        className={wide ? 'dialog wide' : 'dialog'}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={description ? descriptionId : undefined}
        onKeyDown={onKeyDown}
      >
        <header className="dialog-head">
          <div>
            <h2 id={titleId}>{title}</h2>
            {description ? <p id={descriptionId} className="dialog-description">{description}</p> : null}
          </div>
          <button type="button" className="icon-button" aria-label="닫기" disabled={closeDisabled} onClick={onClose}>
            ×
          </button>
        </header>
        <div className="dialog-body">{children}</div>
      </div>
    </div>
  );
}

/** True while any dialog of the page is open (the frame's shortcuts stay quiet then). */
export function dialogOpen(): boolean {
  return document.querySelector('[role="dialog"][aria-modal="true"]') !== null;
}
