// The modal dialog every screen uses: a titled box over a backdrop, drawn above the
// whole page, that keeps the keyboard inside it while it is open, leaves everything
// behind it inert, and gives focus back when it goes.
import { useEffect, useId, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';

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

// The open dialogs' hosts, the newest last: only the newest is live; every other child
// of the body (the page, older dialogs) is made inert while it is open.
const openHosts: HTMLElement[] = [];
const madeInert = new Set<Element>();

function applyInert(): void {
  for (const element of madeInert) element.removeAttribute('inert');
  madeInert.clear();
  const top = openHosts.at(-1);
  if (!top) return;
  for (const child of document.body.children) {
    if (child === top || child.hasAttribute('inert') || child instanceof HTMLScriptElement) continue;
    child.setAttribute('inert', '');
    madeInert.add(child);
  }
}

export function Dialog({ title, description, onClose, closeDisabled = false, backdropClose = false, wide = false, children }: DialogProps) {
  const box = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const descriptionId = useId();
  const latest = useRef({ onClose, closeDisabled });
  latest.current = { onClose, closeDisabled };
  const [host] = useState(() => {
    const element = document.createElement('div');
    element.className = 'dialog-host';
    return element;
  });

  // The opener is taken before the page goes inert (which would move the focus away).
  useLayoutEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    document.body.appendChild(host);
    openHosts.push(host);
    applyInert();
    if (box.current) initialFocus(box.current)?.focus();
    return () => {
      openHosts.splice(openHosts.indexOf(host), 1);
      host.remove();
      applyInert();
      if (opener && opener.isConnected) opener.focus();
    };
  }, [host]);

  // The newest dialog owns the keyboard wherever the focus is (a click on the backdrop
  // leaves it on the body): Escape closes it unless something inside took the key
  // first, and Tab cycles through its own controls only.
  useEffect(() => {
    function onKeyDown(event: KeyboardEvent) {
      if (openHosts.at(-1) !== host || !box.current) return;
      if (event.key === 'Escape') {
        if (event.isComposing || event.defaultPrevented) return;
        event.preventDefault();
        if (!latest.current.closeDisabled) latest.current.onClose();
        return;
      }
      if (event.key !== 'Tab') return;
      event.preventDefault();
      const items = visibleFocusables(box.current);
      if (items.length === 0) return;
      const index = items.indexOf(document.activeElement as HTMLElement);
      const next = event.shiftKey
        ? index <= 0 ? items[items.length - 1] : items[index - 1]
        : index === -1 || index === items.length - 1 ? items[0] : items[index + 1];
      next.focus();
    }
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [host]);

  return createPortal(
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
    </div>,
    host,
  );
}

/** True while any dialog of the page is open (the frame's shortcuts stay quiet then). */
export function dialogOpen(): boolean {
  return document.querySelector('[role="dialog"][aria-modal="true"]') !== null;
}
