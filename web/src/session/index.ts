// Signing in, the signed-in start-up, session expiry and input typed before the app is ready.
export * from './authController';
export * from './earlyInput';
export * from './sessionExpiredLogin';
export * from './startupController';
export * from './sleepRecoveryController';
