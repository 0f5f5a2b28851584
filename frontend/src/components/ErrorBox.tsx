import type { ReactNode } from 'react';

/** A failure text shown to the user, announced as an alert. */
export function ErrorBox({ children }: { children: ReactNode }) {
  return (
    <div className="error-box" role="alert">
      {children}
    </div>
  );
}
