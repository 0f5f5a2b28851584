// Test-wide settings. CI machines are small and busy: give async UI waits room so a
// slow render is not reported as a failure, while a wrong one still is.
import { configure } from '@testing-library/react';

configure({ asyncUtilTimeout: 10_000 });
