// Test programs of the shared library have no tool of their own: this is
// the tool hook the entity parser calls for an info_compile_parameters
// entity, recording how often it ran.
struct entity_t;

int g_test_params_calls = 0;

void GetParamsFromEnt(entity_t* /*ent*/)
{
    ++g_test_params_calls;
}
