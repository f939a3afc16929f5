// The composition root of the notebook.
export {};
