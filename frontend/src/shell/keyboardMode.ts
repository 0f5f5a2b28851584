// Marks the document as keyboard-driven from a key press until the next pointer press:
// entrance motion pauses and focus rings show while the keyboard is in use.

let installed = false;

export function installKeyboardMode(root: HTMLElement = document.documentElement): void {
  if (installed) return;
  installed = true;
  window.addEventListener('keydown', () => root.setAttribute('data-keyboard', ''), true);
  window.addEventListener('pointerdown', () => root.removeAttribute('data-keyboard'), true);
}
